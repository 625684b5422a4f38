// The stack's handlers of the commands the generated dispatch calls. Each returns true when it
// answered the command (a status or a response on `commandObj`).
#pragma once

#include "matter/app-common/cluster-objects.h"
#include "matter/app/CommandHandler.h"
#include "matter/app/InteractionModelStatus.h"

// Expands to the declaration of one bool function. It takes the handler that receives the answer,
// the endpoint, cluster and command of the invoke, and the already decoded fields of the command's
// DecodableType.
#define MATTER_COMMAND_CALLBACK(name, type)                      \
    bool name(chip::app::CommandHandler* commandObj,             \
              const chip::app::ConcreteCommandPath& commandPath, \
              const chip::app::Clusters::type::DecodableType& commandData)

// The Identify cluster's two commands. Both set or end identification on the endpoint's registered
// Identify server, whose start and stop callbacks then run.
MATTER_COMMAND_CALLBACK(emberAfIdentifyClusterIdentifyCallback, Identify::Commands::Identify);
MATTER_COMMAND_CALLBACK(emberAfIdentifyClusterTriggerEffectCallback,
                        Identify::Commands::TriggerEffect);

// The six Groups requests; their replies are encoded as the Groups response commands through
// commandObj->AddResponse.
MATTER_COMMAND_CALLBACK(emberAfGroupsClusterAddGroupCallback, Groups::Commands::AddGroup);
MATTER_COMMAND_CALLBACK(emberAfGroupsClusterViewGroupCallback, Groups::Commands::ViewGroup);
MATTER_COMMAND_CALLBACK(emberAfGroupsClusterGetGroupMembershipCallback,
                        Groups::Commands::GetGroupMembership);
MATTER_COMMAND_CALLBACK(emberAfGroupsClusterRemoveGroupCallback, Groups::Commands::RemoveGroup);
MATTER_COMMAND_CALLBACK(emberAfGroupsClusterRemoveAllGroupsCallback,
                        Groups::Commands::RemoveAllGroups);
MATTER_COMMAND_CALLBACK(emberAfGroupsClusterAddGroupIfIdentifyingCallback,
                        Groups::Commands::AddGroupIfIdentifying);

// The On/Off commands; Off, On and Toggle correspond to the commands OnOffServer::setOnOffValue
// takes.
MATTER_COMMAND_CALLBACK(emberAfOnOffClusterOffCallback, OnOff::Commands::Off);
MATTER_COMMAND_CALLBACK(emberAfOnOffClusterOnCallback, OnOff::Commands::On);
MATTER_COMMAND_CALLBACK(emberAfOnOffClusterToggleCallback, OnOff::Commands::Toggle);
MATTER_COMMAND_CALLBACK(emberAfOnOffClusterOffWithEffectCallback, OnOff::Commands::OffWithEffect);
MATTER_COMMAND_CALLBACK(emberAfOnOffClusterOnWithRecallGlobalSceneCallback,
                        OnOff::Commands::OnWithRecallGlobalScene);
MATTER_COMMAND_CALLBACK(emberAfOnOffClusterOnWithTimedOffCallback, OnOff::Commands::OnWithTimedOff);

// TimeSnapshot's answer is the TimeSnapshotResponse command, 0x02 in General Diagnostics.
MATTER_COMMAND_CALLBACK(emberAfGeneralDiagnosticsClusterTestEventTriggerCallback,
                        GeneralDiagnostics::Commands::TestEventTrigger);
MATTER_COMMAND_CALLBACK(emberAfGeneralDiagnosticsClusterTimeSnapshotCallback,
                        GeneralDiagnostics::Commands::TimeSnapshot);

// OpenBasicCommissioningWindow has an id but no callback in this list; the Administrator
// Commissioning commands that have one follow.
MATTER_COMMAND_CALLBACK(emberAfAdministratorCommissioningClusterOpenCommissioningWindowCallback,
                        AdministratorCommissioning::Commands::OpenCommissioningWindow);
MATTER_COMMAND_CALLBACK(emberAfAdministratorCommissioningClusterRevokeCommissioningCallback,
                        AdministratorCommissioning::Commands::RevokeCommissioning);

// The answer is AttestationResponse; the handler's attestation challenge ties a signature made for
// it to the session it travels on.
MATTER_COMMAND_CALLBACK(emberAfOperationalCredentialsClusterAttestationRequestCallback,
                        OperationalCredentials::Commands::AttestationRequest);
MATTER_COMMAND_CALLBACK(emberAfOperationalCredentialsClusterCertificateChainRequestCallback,
                        OperationalCredentials::Commands::CertificateChainRequest);
MATTER_COMMAND_CALLBACK(emberAfOperationalCredentialsClusterCSRRequestCallback,
                        OperationalCredentials::Commands::CSRRequest);
// AddNOC and UpdateNOC are both answered with NOCResponse (0x08), the shared response command of
// Operational Credentials.
MATTER_COMMAND_CALLBACK(emberAfOperationalCredentialsClusterAddNOCCallback,
                        OperationalCredentials::Commands::AddNOC);
MATTER_COMMAND_CALLBACK(emberAfOperationalCredentialsClusterUpdateNOCCallback,
                        OperationalCredentials::Commands::UpdateNOC);
MATTER_COMMAND_CALLBACK(emberAfOperationalCredentialsClusterUpdateFabricLabelCallback,
                        OperationalCredentials::Commands::UpdateFabricLabel);
MATTER_COMMAND_CALLBACK(emberAfOperationalCredentialsClusterRemoveFabricCallback,
                        OperationalCredentials::Commands::RemoveFabric);
MATTER_COMMAND_CALLBACK(emberAfOperationalCredentialsClusterAddTrustedRootCertificateCallback,
                        OperationalCredentials::Commands::AddTrustedRootCertificate);

// KeySetRead and KeySetReadAllIndices answer with their own response commands; KeySetWrite and
// KeySetRemove answer with a status on commandObj.
MATTER_COMMAND_CALLBACK(emberAfGroupKeyManagementClusterKeySetWriteCallback,
                        GroupKeyManagement::Commands::KeySetWrite);
MATTER_COMMAND_CALLBACK(emberAfGroupKeyManagementClusterKeySetReadCallback,
                        GroupKeyManagement::Commands::KeySetRead);
MATTER_COMMAND_CALLBACK(emberAfGroupKeyManagementClusterKeySetRemoveCallback,
                        GroupKeyManagement::Commands::KeySetRemove);
MATTER_COMMAND_CALLBACK(emberAfGroupKeyManagementClusterKeySetReadAllIndicesCallback,
                        GroupKeyManagement::Commands::KeySetReadAllIndices);

#undef MATTER_COMMAND_CALLBACK
